import { useParams } from "@tanstack/react-router"

// Shared by both payment result routes, so it reads the parameter without naming one route.
export function PaymentResultPage() {
  const { orderCode } = useParams({ strict: false })
  return <p>PaymentResultPage {orderCode}</p>
}
