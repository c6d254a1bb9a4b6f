import { Avatar, AvatarFallback, AvatarImage } from "@/components/ui/avatar"
import { Button } from "@/components/ui/button"
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs"
import { LOGO } from "@/lib/images"
import { authClient } from "@/lib/service/auth"
import { ChangePasswordCard } from "./change-password-card"

function AccountTab() {
  const { data } = authClient.useSession()
  const user = data?.user
  return (
    <div className="flex flex-col gap-6">
      <h2 className="border-b pb-2 text-3xl font-semibold">Tài khoản của bạn</h2>
      <div className="flex items-center gap-4">
        <Avatar className="size-16">
          <AvatarImage src={LOGO} alt="" />
          <AvatarFallback>{user?.name?.charAt(0).toUpperCase()}</AvatarFallback>
        </Avatar>
        <div className="flex flex-col">
          <span className="text-3xl">{user?.name}</span>
          <span className="text-muted-foreground">{user?.email}</span>
        </div>
      </div>
      <div>
        {/* The session read that follows the sign-out moves the guarded page to "/login". */}
        <Button variant="secondary" onClick={() => void authClient.signOut().catch(() => {})}>
          Đăng xuất
        </Button>
      </div>
    </div>
  )
}

export function ProfileTabs() {
  return (
    <div className="px-8">
      {/* Only the open tab's content is mounted, so the password form starts empty on every visit. */}
      <Tabs defaultValue="account" className="w-[600px]">
        <TabsList>
          <TabsTrigger value="account">Tài khoản</TabsTrigger>
          <TabsTrigger value="password">Bảo mật</TabsTrigger>
        </TabsList>
        <TabsContent value="account">
          <AccountTab />
        </TabsContent>
        <TabsContent value="password">
          <ChangePasswordCard />
        </TabsContent>
      </Tabs>
    </div>
  )
}
