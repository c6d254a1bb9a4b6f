import { useQuery } from "@tanstack/react-query"
import { useParams } from "@tanstack/react-router"

import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card"
import { LOGO } from "@/lib/images"
import { orpc } from "@/lib/service/rpc"

// Shared by both payment result routes, so it reads the parameter without naming one route.
export function PaymentResultPage() {
  const { orderCode = "" } = useParams({ strict: false })
  const link = useQuery(orpc.billing.getLatestPaymentLink.queryOptions({ input: { orderCode } }))

  // Once an answer has come, a later refetch that fails keeps it on screen.
  if (link.data === undefined) return null
  if (link.data?.status !== "PAID") return <p>...</p>

  return (
    <Card className="mt-16 w-full">
      <CardHeader className="items-center justify-items-center text-center">
        <img src={LOGO} alt="logo" width={100} height={100} />
        <CardTitle className="text-2xl font-bold">Nạp tiền thành công</CardTitle>
        <CardDescription />
      </CardHeader>
      <CardContent>
        <p className="text-xl font-bold">Thank you !</p>
        {/* A plain link: the whole page loads afresh at "/". */}
        <a href="/" className="text-blue-500">
          Quay lại trang chủ
        </a>
      </CardContent>
    </Card>
  )
}
