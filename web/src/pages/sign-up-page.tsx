import { useNavigate } from "@tanstack/react-router"
import { SignUpForm } from "@/features/account/sign-up-form"

export function SignUpPage() {
  const navigate = useNavigate()
  return <SignUpForm onSwitchToSignIn={() => void navigate({ to: "/login" })} />
}
